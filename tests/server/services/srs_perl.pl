# Mail::SRS (the published scheme's Perl implementation) on one address:
# prints its forward through fwd1.test, the forward of that through
# fwd2.test, and the reverse of the second, one per line. ARGV: address,
# separator.
use strict;
use warnings;
use Mail::SRS;

my ($address, $separator) = @ARGV;
my $srs = Mail::SRS->new(Secret => 'perl-secret', Separator => $separator);
my $first = $srs->forward($address, 'fwd1.test');
my $second = $srs->forward($first, 'fwd2.test');
my $back = $srs->reverse($second);
print "$first\n$second\n$back\n";
