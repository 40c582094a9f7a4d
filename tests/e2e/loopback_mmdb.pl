#!/usr/bin/perl
# Writes country or ASN MaxMind DB fixtures whose networks are loopback
# ranges, so an end-to-end check can route by them without leaving the host.
#
#   loopback_mmdb.pl country|asn OUT CIDR=VALUE...
#
# country values are ISO codes, asn values are AS numbers.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($kind, $out, @pairs) = @ARGV;
die "usage: $0 country|asn OUT CIDR=VALUE...\n" unless $out && $kind =~ /^(country|asn)$/;
my %types = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',
             autonomous_system_organization => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6,
  record_size => 24,
  database_type => $kind eq 'country' ? 'GeoLite2-Country' : 'GeoLite2-ASN',
  languages => ['en'],
  description => { en => 'quarl loopback fixture' },
  map_key_type_callback => sub { $types{ $_[0] } // 'utf8_string' },
  merge_strategy => 'none',
  remove_reserved_networks => 0,
);
for my $pair (@pairs) {
  my ($net, $value) = split /=/, $pair, 2;
  my $rec = $kind eq 'country'
      ? { country => { iso_code => $value } }
      : { autonomous_system_number => $value + 0, autonomous_system_organization => "AS$value" };
  $tree->insert_network($net, $rec);
}
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
